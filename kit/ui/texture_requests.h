#pragma once
// The interface's texture requests answered as made, for a renderer that keeps no pixels of
// the interface's own textures (the host-memory Metal layer, the headless test shells).

#include <imgui.h>

namespace halvard::ui {

inline void answer_texture_requests(ImDrawData* data) {
    if (data == nullptr || data->Textures == nullptr) return;
    for (ImTextureData* texture : *data->Textures) {
        if (texture->Status == ImTextureStatus_WantCreate || texture->Status == ImTextureStatus_WantUpdates) {
            texture->SetTexID(static_cast<ImTextureID>(1));
            texture->SetStatus(ImTextureStatus_OK);
        } else if (texture->Status == ImTextureStatus_WantDestroy) {
            texture->SetTexID(ImTextureID_Invalid);
            texture->SetStatus(ImTextureStatus_Destroyed);
        }
    }
}

}  // namespace halvard::ui
