#pragma once
// Sending the report: the signature by the cluster key over the signed text, by which the centre
// knows which cluster reports, and the HTTPS post to the report address.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/types/cluster_id.hpp"
#include "tavrin/types/secret_key.hpp"

namespace tavrin::service::report {

// What is signed: these 24 bytes, then the body's exact bytes.
inline constexpr std::string_view kSignedPrefix = "ostqwi-bdsvzy-bddpmm-k3\n";
inline constexpr std::string_view kSignatureHeader = "x-tavrin-signature";
inline constexpr std::string_view kReportUserAgent = "tavrin-node/0.1.0";
inline constexpr std::chrono::seconds kReportTimeLimit{20};

// The standard Base64 of the Ed25519 signature (88 characters) by the key pair of `secret` (the
// cluster key's 32 secret bytes) and `cluster` (its public key); none when the two are not one
// key pair.
std::optional<std::string> sign_centre_report(std::string_view body, const SecretKey& secret,
                                              const ClusterId& cluster);

// One POST of `body` to `address` (an "https://" address, used as it stands) with the signature
// header; the answer's status, its body unread. The server's certificate is checked against the
// system's authorities and those of `ca_file` (empty: none more), and its name. `limit` bounds the
// whole exchange. Failures are the client's texts.
boost::asio::awaitable<Result<unsigned>> post_report(
    std::string address, std::string body, std::string signature, std::filesystem::path ca_file,
    std::chrono::milliseconds limit = kReportTimeLimit);

// "404 Not Found": the status and its reason phrase as the HTTP standard names it.
std::string status_text(unsigned status);

}  // namespace tavrin::service::report
