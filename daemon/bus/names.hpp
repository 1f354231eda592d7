// The service's names on the session bus: the well-known name it owns, its one object and the
// interface that object serves. Clients spell them exactly so.
#pragma once

namespace corvanta::daemon {

inline constexpr const char* kBusName = "ch.quillfern.corvanta.daemon";
inline constexpr const char* kObjectPath = "/ch/quillfern/corvanta/daemon";
inline constexpr const char* kInterfaceName = "ch.quillfern.corvanta.daemon";

}  // namespace corvanta::daemon
