// The credential store on the freedesktop Secret Service (libsecret).
#pragma once

#include <chrono>
#include <memory>

#include "platform/credential_store.h"

namespace ov {

// An item per entry with the attributes `service` and `user` and the label "<user>.<service>",
// in the default collection. Every call gives up after `limit`; after a call that ran out of
// time, the next calls get only `recheck` until the store answers again, except that one call
// gets the whole `limit` again once `full_again_after` has passed since a call last waited it.
std::shared_ptr<CredentialStore> make_secret_service_store(
    std::chrono::milliseconds limit = std::chrono::seconds(20),
    std::chrono::milliseconds recheck = std::chrono::seconds(2),
    std::chrono::milliseconds full_again_after = std::chrono::seconds(30));

}  // namespace ov
