#pragma once
// The offline answers of sceNetInet, sceNetApctl, sceNetResolver, sceHttp, sceSsl and
// some sceUtility functions.

namespace halvard {

class HleRegistrar;

void register_net_offline(HleRegistrar& registrar);

}  // namespace halvard
