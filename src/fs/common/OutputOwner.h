// Who owns what is saved. Run as root for a user (through pkexec or sudo), the program hands
// every folder and file it creates to that user, so the saved files are theirs, not root's.
#pragma once

#include <cstdint>
#include <optional>

namespace velmora::fs {

struct OutputOwner {
    uint32_t uid = 0;  // uid_t and gid_t on Linux; Windows has no such owners
    uint32_t gid = 0;
};

// Every folder and file OutputFolder creates from now on is given to `owner` (nothing changes
// when null).
void setOutputOwner(std::optional<OutputOwner> owner);
std::optional<OutputOwner> outputOwner();
// The user who started the program through pkexec (PKEXEC_UID) or sudo (SUDO_UID, SUDO_GID),
// when it runs as root for them; null otherwise.
std::optional<OutputOwner> invokingUser();

} // namespace velmora::fs
