#include "app/linked_corpus.h"

#include "runtime/runtime.h"

#if SKELDA_HAS_LINKED_CORPUS
#include "skelda_linked_corpus/corpus.h"
#endif

namespace skelda_app {

#if SKELDA_HAS_LINKED_CORPUS

const char* linked_corpus_source_sha256() { return corvane::generated_corpus_source_sha256(); }
void register_linked_corpus(corvane::Runtime& runtime) { corvane::register_generated_functions(runtime); }
CorpusRegistration linked_corpus_registration() { return corvane::register_generated_functions; }

#else

// A build without translated code: no executable is known, and every one runs
// under the interpreter.
const char* linked_corpus_source_sha256() { return ""; }
void register_linked_corpus(corvane::Runtime&) {}
CorpusRegistration linked_corpus_registration() { return nullptr; }

#endif

}  // namespace skelda_app
