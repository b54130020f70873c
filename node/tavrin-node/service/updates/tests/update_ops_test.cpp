// Loading an update through the service: who may, what the answer says, and what stays on disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tavrin/common/minisign.hpp"
#include "tavrin/device/update_check.hpp"
#include "tavrin/service/updates/update_ops.hpp"
#include "tavrin/standins/update.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::updates {
namespace {

namespace fs = std::filesystem;

// The people's answers of a device whose person is an administrator or not; a change is never run.
UpdateRights rights_of(bool admin) {
  UpdateRights rights;
  rights.is_admin = [admin]() -> Result<bool> { return admin; };
  rights.run_change = [](consensus::state::Change) -> boost::asio::awaitable<std::optional<Error>> {
    ADD_FAILURE() << "loading an update runs no change";
    co_return std::nullopt;
  };
  return rights;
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
  auto refused = test_support::run_to_value(load_update(rights_of(false), data, good));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (api::ApiError{"only an admin loads an update", api::ApiErrorKind::permission_denied}));
  EXPECT_FALSE(fs::exists(data / "updates"));

  auto loaded = test_support::run_to_value(load_update(rights_of(true), data, good));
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
  auto bad = test_support::run_to_value(load_update(rights_of(true), data, std::string(2048, 'x')));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("the file: ")) << bad.error().message;
  EXPECT_EQ(bad.error().message.find((data / "updates").string()), std::string::npos)
      << bad.error().message;
  EXPECT_FALSE(fs::exists(data / "updates" / ".upload.tar"));
  ::unsetenv(kUpdateKeyVariable);
}

}  // namespace
}  // namespace tavrin::service::updates
