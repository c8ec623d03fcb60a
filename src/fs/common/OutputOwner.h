// Who owns what is saved. Run as root for a user (through pkexec or sudo), the program hands
// every folder and file it creates to that user, so the saved files are theirs, not root's.
#pragma once

#include <optional>
#include <sys/types.h>

namespace velmora::fs {

struct OutputOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Every folder and file OutputFolder creates from now on is given to `owner` (nothing changes
// when null).
void setOutputOwner(std::optional<OutputOwner> owner);
std::optional<OutputOwner> outputOwner();
// The user who started the program through pkexec (PKEXEC_UID) or sudo (SUDO_UID, SUDO_GID),
// when it runs as root for them; null otherwise.
std::optional<OutputOwner> invokingUser();

} // namespace velmora::fs
