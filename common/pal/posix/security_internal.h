// Descriptor helpers shared by the security calls and the registry store. Descriptors are
// kept as self-relative byte records.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/pal/posix/win32_security.h"

namespace pal::posix {

using Bytes = std::vector<uint8_t>;

// The parts of a descriptor, each a copy of its record (empty = absent).
struct DescriptorParts {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    Bytes owner;
    Bytes group;
    Bytes sacl;
    Bytes dacl;
};

// Reads a descriptor of either form; nullopt when it is not a valid descriptor.
std::optional<DescriptorParts> ParseDescriptor(const void* descriptor);
// Builds the self-relative record of the parts.
Bytes BuildSelfRelative(const DescriptorParts& parts);
// The parts named by info, from a stored self-relative record.
Bytes SelectParts(const Bytes& stored, SECURITY_INFORMATION info);
// The stored record with the parts named by info replaced from update.
Bytes ReplaceParts(const Bytes& stored, const DescriptorParts& update, SECURITY_INFORMATION info);
// What a key created without a descriptor gets: the parent's container-inheritable entries,
// marked inherited.
Bytes InheritedDescriptor(const Bytes& parent);
// The descriptor of each predefined root: SYSTEM and Administrators full control, everyone
// else read, inherited by the keys below.
Bytes RootDescriptor();

}  // namespace pal::posix
