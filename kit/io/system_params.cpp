// sceImpose's language, sceOpenPSID's console identity and sceUtility's system parameters,
// answered so that the game always sees the same console.

#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/io/system_registrars.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/game_profile.h"

namespace halvard {

namespace {

using corvane::AllegrexContext;
using corvane::Runtime;
namespace reg = corvane::reg;

constexpr uint32_t param_nickname = 1;
constexpr uint32_t param_language = 8;
constexpr uint32_t param_confirm_button = 9;
// The one error code for every refusal in sceUtilityGetSystemParamString, be it an unknown id, a
// null buffer or a size of 0.
constexpr uint32_t param_unsupported = 0x80110103;
constexpr const char* nickname = "Halvard";
constexpr uint32_t identity_size = 16;

// The two outputs are independent: a null pointer skips its own value only, and the call answers 0
// either way. Both values come from the game profile, the same source sceUtilityGetSystemParamInt
// uses, so the two calls agree.
void sceImposeGetLanguageMode(Runtime& rt, AllegrexContext& ctx) {
    if (ctx.gpr[reg::a0] != 0)
        rt.memory.store32(ctx.gpr[reg::a0], game().system_language);
    if (ctx.gpr[reg::a1] != 0)
        rt.memory.store32(ctx.gpr[reg::a1], game().confirm_button);
    kernel().finish(ctx, 0);
}

void sceOpenPSIDGetOpenPSID(Runtime& rt, AllegrexContext& ctx) {
    // Writes the bytes 0x10 to 0x1F in ascending order, so the identity is the same on every call
    // and every run.
    for (uint32_t i = 0; i < identity_size; ++i)
        rt.memory.store8(ctx.gpr[reg::a0] + i, static_cast<uint8_t>(0x10 + i));
    kernel().finish(ctx, 0);
}

void sceUtilityGetSystemParamString(Runtime& rt, AllegrexContext& ctx) {
    log_once("utility-param-string", "[utility] sceUtilityGetSystemParamString (UNVERIFIED: no game traced yet)");
    const uint32_t id = ctx.gpr[reg::a0];
    const uint32_t buffer = ctx.gpr[reg::a1];
    const uint32_t size = ctx.gpr[reg::a2];
    // A size of 0 is refused here because it leaves no room even for a terminating 0 byte. Nothing
    // is written to the buffer on this path.
    if (id != param_nickname || buffer == 0 || size == 0) {
        kernel().finish(ctx, param_unsupported);
        return;
    }
    write_cstring(rt.memory, buffer, nickname, size);
    kernel().finish(ctx, 0);
}

void sceUtilityGetSystemParamInt(Runtime& rt, AllegrexContext& ctx) {
    // An id without a case keeps this 0, which is stored and answered as success. The string call
    // differs: it refuses ids it does not know.
    uint32_t value = 0;
    switch (ctx.gpr[reg::a0]) {
    case param_language: value = game().system_language; break;
    case param_confirm_button: value = game().confirm_button; break;
    case 2: value = 1; break;
    default: break;
    }
    rt.memory.store32(ctx.gpr[reg::a1], value);
    kernel().finish(ctx, 0);
}

}  // namespace

void register_language(HleRegistrar& r) {
    // The language the guest sets is not kept, so sceImposeGetLanguageMode goes on reporting the
    // profile's values afterwards.
    r.add("sceImpose", "sceImposeSetLanguageMode", answer_zero_system);
    r.add("sceImpose", "sceImposeGetLanguageMode", sceImposeGetLanguageMode);
}

void register_umd_popup(HleRegistrar& r) { r.add("sceImpose", "sceImposeSetUMDPopup", answer_zero_system); }

void register_identity(HleRegistrar& r) { r.add("sceOpenPSID", "sceOpenPSIDGetOpenPSID", sceOpenPSIDGetOpenPSID); }

void register_system_params(HleRegistrar& r) {
    const char* utility = "sceUtility";
    r.add(utility, "sceUtilityGetSystemParamString", sceUtilityGetSystemParamString);
    r.add(utility, "sceUtilityGetSystemParamInt", sceUtilityGetSystemParamInt);
    // The four load and unload calls succeed without recording anything, so repeated loads, or an
    // unload with no load before it, also answer 0.
    r.add(utility, "sceUtilityLoadModule", answer_zero_system);
    r.add(utility, "sceUtilityUnloadModule", answer_zero_system);
    r.add(utility, "sceUtilityLoadAvModule", answer_zero_system);
    r.add(utility, "sceUtilityUnloadAvModule", answer_zero_system);
}

}  // namespace halvard
