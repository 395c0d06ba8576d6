#pragma once
// The media HLE: sceDisplay, sceCtrl, sceGe_user, sceAudio and sceSasCore, over the window
// shell and GE backend that it brings up first.

namespace halvard {

class HleRegistrar;

void register_media(HleRegistrar& registrar);

}  // namespace halvard
