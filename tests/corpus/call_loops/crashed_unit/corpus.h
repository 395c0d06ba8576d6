// The declarations recomp_unit_0001.cpp takes from its corpus's generated header.
#pragma once

#include "corpus/generated_abi.h"

namespace corvane {

inline constexpr uint32_t kGeneratedCorpusStart = 0x08804000u;
inline constexpr uint32_t kGeneratedCorpusEnd = 0x088080C8u;
inline constexpr uint32_t kGeneratedUnitCount = 2u;
inline constexpr uint32_t kGeneratedImportStubCount = 2u;
inline constexpr uint64_t kGeneratedFunctionCount = 4146u;

// Registers every unit, then every import stub in ordinal order.
void register_generated_functions(::corvane::CorpusRuntime& runtime);
// The SHA-256 of the executable the corpus was generated from.
const char* generated_corpus_source_sha256();

void recomp_unit_0000(::corvane::CorpusRuntime& runtime, ::corvane::AllegrexContext& ctx);
void recomp_unit_0000_entry(::corvane::CorpusRuntime& runtime, ::corvane::AllegrexContext& ctx, uint16_t block, ::corvane::AotFastView& view);
void register_recomp_unit_0(::corvane::CorpusRuntime& runtime);
void recomp_unit_0001(::corvane::CorpusRuntime& runtime, ::corvane::AllegrexContext& ctx);
void recomp_unit_0001_entry(::corvane::CorpusRuntime& runtime, ::corvane::AllegrexContext& ctx, uint16_t block, ::corvane::AotFastView& view);
void register_recomp_unit_1(::corvane::CorpusRuntime& runtime);

}  // namespace corvane
