#pragma once
// The corpus linked into the program: the translated code of the one
// executable the build was given, and that executable's SHA-256.

namespace corvane {
class Runtime;
struct CorpusRuntime;
}

namespace skelda_app {

const char* linked_corpus_source_sha256();
void register_linked_corpus(corvane::Runtime& runtime);
// The linked corpus's own registration (for code that collects what it registers), or null.
using CorpusRegistration = void (*)(corvane::CorpusRuntime&);
CorpusRegistration linked_corpus_registration();

}  // namespace skelda_app
