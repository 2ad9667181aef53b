// Helpers of the services beside those of service.hpp: the X-product test;
// the services hold their locks with kv::Held.
#pragma once

#include "service/service.hpp"
#include "support/lock.hpp"

namespace kv::service {
namespace nb = nanobind;

// A product identifier of more than five characters whose fifth character,
// upper-cased, is "X".
bool is_x_product(nb::handle id);

}  // namespace kv::service
