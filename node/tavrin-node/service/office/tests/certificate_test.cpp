// The PEM text of a certificate's DER bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tavrin/service/office/certificate.hpp"

namespace tavrin::service::office {
namespace {

// Checks that DER bytes become base64 between PEM markers, broken after 64 characters and with
// plain line feeds: 48 bytes of 7 give sixteen groups of BwcH, exactly one full line.
TEST(Certificate, PemLines) {
  std::string pem48 = certificate_pem(std::vector<std::uint8_t>(48, 7));
  std::string line;
  for (int i = 0; i < 16; ++i) line += "BwcH";
  EXPECT_EQ(pem48, "-----BEGIN CERTIFICATE-----\n" + line + "\n-----END CERTIFICATE-----\n");
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  EXPECT_EQ(lines(pem48), 3);
  // The 49th byte spills onto a second line, where it stands alone as Bw==.
  std::string pem49 = certificate_pem(std::vector<std::uint8_t>(49, 7));
  EXPECT_EQ(lines(pem49), 4);
  auto second = pem49.find('\n', pem49.find('\n') + 1);
  EXPECT_EQ(pem49.substr(second + 1, 5), "Bw==\n");
  EXPECT_EQ(pem49.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace tavrin::service::office
