#pragma once
// The corpus linked into the program: the translated code of the one
// executable the build was given, and that executable's SHA-256.

namespace corvane {
class Runtime;
}

namespace skelda_app {

const char* linked_corpus_source_sha256();
void register_linked_corpus(corvane::Runtime& runtime);

}  // namespace skelda_app
