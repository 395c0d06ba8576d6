#pragma once
// The profile's view_aspect hook: makes the game's 3D view take the shape of the
// picture as shown (the fill aspect) instead of being stretched, by replacing the
// game's projection set-up with a host function that widens its aspect argument and by
// keeping the game's scaled float in step.

#include <chrono>
#include <functional>

namespace corvane {
class Runtime;
struct CorpusRuntime;
}

namespace halvard::aspect {

// The corpus registration the translated projection set-up is taken from; the program
// entry gives the linked corpus's.
using CorpusRegistration = void (*)(corvane::CorpusRuntime&);
void set_corpus_registration(CorpusRegistration registration);
// The trace's clock (the steady clock unless a test gives another).
void set_clock(std::function<std::chrono::steady_clock::time_point()> clock);

// Once per flip, with the aspect of the picture as the shell shows it.
void view_aspect_frame(corvane::Runtime& runtime, float aspect);

// Whether an aspect is the PSP's 480:272 (within 1e-4).
bool psp_shape(float aspect);

}  // namespace halvard::aspect
