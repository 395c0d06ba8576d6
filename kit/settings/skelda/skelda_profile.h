#pragma once
// The profile data of Glidewake Skelda: names, disc id, load base, guest RAM,
// save folders and enhancement options. Data only: the program adds the game
// layer's hooks (extra HLE, view aspect, the option table) when it binds the
// profile at start-up; a process that binds nothing gets this record as it is.

#include "kit/settings/profile/game_profile_records.h"

namespace halvard {

const GameProfile& skelda_profile();

}  // namespace halvard
