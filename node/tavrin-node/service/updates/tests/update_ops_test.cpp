// Loading an update through the service: who may, what the answer says, and what stays on disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "service_fixture.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/device/update_check.hpp"
#include "tavrin/service/root/update_parts.hpp"
#include "tavrin/standins/update.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::root {
namespace {

namespace fs = std::filesystem;
using namespace test_fixture;

// A device without the cluster log whose token carries the admin right or not.
std::shared_ptr<NodeService> device_with(boost::asio::io_context& io, const fs::path& data,
                                         bool admin) {
  std::vector<membership::MemberRight> rights{membership::MemberRight::Node,
                                              membership::MemberRight::User};
  if (admin) rights.push_back(membership::MemberRight::Admin);
  return bare_service(io.get_executor(), data,
                      member_identity(membership::ClusterKey::generate(), rights));
}

using test_support::read_all;

TEST(LoadUpdate, AnAdministratorsUploadIsCheckedKeptAndRemoved) {
  test_support::TempFolder tmp;
  const fs::path data = tmp / "data";
  auto key = standins::make_update_key();
  ::setenv(kUpdateKeyVariable, key.public_base64().c_str(), 1);
  standins::write_update_folder(tmp / "src",
                                {{"linux-x86_64", "0.5.0", "Notes.", "t.AppImage", "12345", ""},
                                 {"windows-x86_64", "0.5.0", "", "t.exe", "1234567", ""}},
                                key);
  standins::write_tar_of_folder(tmp / "good.tar", tmp / "src");
  const std::string good = read_all(tmp / "good.tar");
  boost::asio::io_context io;

  auto user = device_with(io, data, false);
  auto refused = test_support::run_to_value(
      updates::load_update(update_rights(user), user->device.data, good));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (api::ApiError{"only an admin loads an update", api::ApiErrorKind::permission_denied}));
  EXPECT_FALSE(fs::exists(data / "updates"));

  auto admin = device_with(io, data, true);
  auto loaded = test_support::run_to_value(
      updates::load_update(update_rights(admin), admin->device.data, good));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->version, "0.5.0");
  EXPECT_EQ(loaded->notes, "Notes.");
  EXPECT_EQ(loaded->targets, (std::vector<std::string>{"linux-x86_64", "windows-x86_64"}));
  EXPECT_EQ(loaded->size, 12u);
  auto checked = device::read_offer_json(read_all(data / "updates" / "checked.json"));
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->at_once, 1u);
  EXPECT_FALSE(fs::exists(data / "updates" / ".upload.tar"));

  // A file that is no tar: the error names it "the file", and the upload is gone all the same.
  auto bad = test_support::run_to_value(
      updates::load_update(update_rights(admin), admin->device.data, std::string(2048, 'x')));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("the file: ")) << bad.error().message;
  EXPECT_EQ(bad.error().message.find((data / "updates").string()), std::string::npos)
      << bad.error().message;
  EXPECT_FALSE(fs::exists(data / "updates" / ".upload.tar"));
  ::unsetenv(kUpdateKeyVariable);
}

}  // namespace
}  // namespace tavrin::service::root
