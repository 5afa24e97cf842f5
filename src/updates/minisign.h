// Signatures of updates in the minisign format (Ed25519, over the file or over its BLAKE2b-512
// hash), checked with libsodium.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace ov::updates {

// Checks `data` against a signature made with the key. `public_key` is the base64 encoding of
// the whole text of a minisign public-key file, `signature` that of the signature file. Both
// the signature over the data and the global signature over the trusted comment must hold;
// when the trusted comment carries a tab-separated "version:" field, that version (leading
// "v" dropped) must be `expected_version`. The error says what did not match.
Status verify_minisign(std::span<const std::uint8_t> data, std::string_view public_key,
                       std::string_view signature, std::string_view expected_version);

// The version named by a trusted comment's "version:" field, if it has one.
std::optional<std::string> trusted_comment_version(std::string_view trusted_comment);

}  // namespace ov::updates
