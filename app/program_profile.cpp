#include "app/program_profile.h"

#include "app/linked_corpus.h"
#include "game/skelda_hle.h"
#include "game/view_aspect.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/skelda/skelda_profile.h"

namespace skelda_app {

void bind_program_profile() {
    static const halvard::GameProfile profile = [] {
        halvard::GameProfile p = halvard::skelda_profile();
        // The supported executable is the one the linked corpus came from, which
        // the build chooses; the two cannot drift apart.
        p.executable_sha256 = linked_corpus_source_sha256();
        p.register_extra_hle = halvard::register_skelda_hle;
        p.view_aspect = halvard::aspect::view_aspect_frame;
        return p;
    }();
    halvard::bind_game_profile(profile);
    halvard::aspect::set_corpus_registration(linked_corpus_registration());
}

}  // namespace skelda_app
