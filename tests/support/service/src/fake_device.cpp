// The facts of a device whose values the test changes.
#include "tavrin/test_support/fake_device.hpp"

namespace tavrin::test_support {

service::core::DeviceFacts FakeDevice::facts() const {
  return service::core::DeviceFacts({id, cluster, data, name, budget, gpus});
}

}  // namespace tavrin::test_support
