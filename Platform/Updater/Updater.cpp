/*
 * Checks a JSON update feed over https and downloads a newer release's archive, keeping it only
 * when a detached Ed25519 signature of its bytes verifies through libsodium. checkNow drives the
 * flow. It fetches the feed with a 1 MiB body limit, parses it with parseFeed and compares
 * versions with compareVersions. It then reuses an archive already in the download folder if that
 * still verifies, or else downloads the archive and verifies it. The file-local helpers check an
 * address's https scheme, pick a file name made only of plain characters, and decode base64 of an
 * exact length.
 */
#include "Platform/Updater/Updater.hpp"

#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "Platform/Net/Url.hpp"

namespace updater {

// Base64 text of a 32-byte public key; the constructor puts it in place whenever the options give
// an empty key.
const char* const defaultPublicKey = "JS/gn/Co8/QK/obg/uCBkHtO5pU1+e1+9lozmXzbKoE=";

namespace {

// Decodes standard base64, skipping whitespace. The buffer has room for 3 bytes more than
// expected, so a text that decodes to any other length fails either inside libsodium or at the
// length check below.
std::optional<std::vector<unsigned char>> fromBase64(const std::string& text, std::size_t expected) {
  std::vector<unsigned char> bytes(expected + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), " \n\r\t", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // libsodium stops at the first character it cannot decode and reports where; a stop short of the
  // text's end is refused rather than treated as a shorter value.
  if (end != text.data() + text.size() || length != expected) return std::nullopt;
  bytes.resize(length);
  return bytes;
}

// An address that does not parse also counts as not https.
bool isHttps(const std::string& url) {
  const auto parts = net::parseUrl(url);
  return parts && parts->scheme == "https";
}

std::string fileName(const UpdateItem& item) {
  // The archive keeps the last path component of its address when that is a plain file name.
  const auto parts = net::parseUrl(item.url);
  std::string path = parts ? parts->path : std::string();
  // Drops a query or fragment, e.g. "/dl/app-1.2.tar.gz?x=1" becomes "/dl/app-1.2.tar.gz".
  if (auto query = path.find_first_of("?#"); query != std::string::npos) path.erase(query);
  // With no slash, find_last_of gives npos and npos + 1 wraps to 0, so the whole path is taken.
  std::string name = path.substr(path.find_last_of('/') + 1);
  // Only letters, digits, dot, underscore and hyphen pass, and "." and ".." are refused, so the
  // name cannot leave or name the download folder. Otherwise a name is built from the version with
  // ".update" appended; parseFeed has already limited the version to digits and dots.
  const bool plain =
      !name.empty() && name != "." && name != ".." &&
      name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
          std::string::npos;
  return plain ? name : "Tonwick-" + item.version + ".update";
}

}  // namespace

Updater::Updater(UpdaterOptions options, std::function<void(const UpdateItem&)> didDownload)
    : options_(std::move(options)), didDownload_(std::move(didDownload)) {
  // With this fallback, verifySignature is always handed some key.
  if (options_.publicKey.empty()) options_.publicKey = defaultPublicKey;
}

UpdateItem Updater::parseFeed(const std::string& json) {
  // Parsed with exceptions off: bad JSON gives a discarded value, which the next line turns into
  // an UpdateError.
  const auto feed = nlohmann::json::parse(json, nullptr, false);
  if (feed.is_discarded() || !feed.is_object()) throw UpdateError("The update feed is not a JSON object.");
  // A missing or non-string member throws when required and gives empty text when optional.
  auto text = [&](const char* key, bool required) -> std::string {
    const auto it = feed.find(key);
    if (it == feed.end() || !it->is_string()) {
      if (required) throw UpdateError(std::string("The update feed has no \"") + key + "\".");
      return {};
    }
    return it->get<std::string>();
  };
  // Braced initializers run left to right, so the first missing required member, in this order, is
  // the one named in the error.
  UpdateItem item{text("version", true), text("url", true), text("signature", true), text("notes", false)};
  // Only digits and dots are accepted: "1.2.0" passes, while "v1.2" and "1.2-beta" are refused.
  if (item.version.empty() || item.version.find_first_not_of("0123456789.") != std::string::npos)
    throw UpdateError("The update feed names no valid version.");
  // The archive's own address must be https too, not just the feed's.
  if (!isHttps(item.url)) throw UpdateError("The update feed's download address is not https.");
  return item;
}

// Splits on dots and reads each piece with strtoul, so a non-numeric piece reads as 0. It pads the
// shorter list with zeros and compares piece by piece: "1.10" against "1.9.2" becomes [1,10,0]
// against [1,9,2] and returns 1, and "1.2" equals "1.2.0".
int Updater::compareVersions(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& v) {
    std::vector<unsigned long> numbers;
    std::stringstream stream(v);
    std::string piece;
    while (std::getline(stream, piece, '.')) numbers.push_back(std::strtoul(piece.c_str(), nullptr, 10));
    return numbers;
  };
  auto x = parts(a), y = parts(b);
  const std::size_t n = std::max(x.size(), y.size());
  x.resize(n, 0);
  y.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

bool Updater::verifySignature(const std::string& bytes, const std::string& signatureBase64,
                              const std::string& publicKeyBase64) {
  // libsodium must be initialised before use; this is done on each call, and a failure counts as
  // not verified.
  if (sodium_init() < 0) return false;
  // The signature must decode to exactly 64 bytes and the key to exactly 32; anything else returns
  // false without verifying.
  const auto signature = fromBase64(signatureBase64, crypto_sign_BYTES);
  const auto key = fromBase64(publicKeyBase64, crypto_sign_PUBLICKEYBYTES);
  if (!signature || !key) return false;
  return crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size(), key->data()) == 0;
}

CheckResult Updater::checkNow() const {
  // A missing feed address is a result, not an error: nothing is fetched.
  if (options_.feedUrl.empty())
    return {CheckResult::Outcome::noSourceConfigured, std::nullopt, {}, "No update source is configured."};
  if (!isHttps(options_.feedUrl)) throw UpdateError("The update source must be an https address.");

  const net::HttpClient client(options_.client);
  net::TransferOptions limits;
  // The feed body is capped at 1 << 20 bytes (1 MiB); the archive transfer below sets no limit of
  // its own here.
  limits.maxBodyBytes = 1 << 20;
  limits.cancellation = options_.cancellation;
  const auto feed = client.get({options_.feedUrl}, limits);
  const UpdateItem item = parseFeed(feed.body);
  // A feed version equal to or older than the running one means up to date, e.g. feed "1.2"
  // against current "1.2.0".
  if (compareVersions(item.version, options_.currentVersion) <= 0)
    return {
        CheckResult::Outcome::upToDate, item, {}, "Tonwick " + options_.currentVersion + " is up to date."};

  std::filesystem::create_directories(options_.downloadFolder);
  const auto destination = options_.downloadFolder / fileName(item);
  // Reads the whole file into memory; a file that cannot be opened gives empty text.
  const auto readArchive = [&destination] {
    std::ifstream in(destination, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Every check (at each start, once a day, on request) finds the same newer version until it is
  // installed: the archive kept from the last one serves when it still verifies.
  std::error_code missing;
  // The error_code overload keeps a filesystem failure from throwing; it then just counts as no
  // file.
  if (std::filesystem::is_regular_file(destination, missing) &&
      verifySignature(readArchive(), item.signature, options_.publicKey))
    return {CheckResult::Outcome::alreadyDownloaded, item, destination,
            "Tonwick " + item.version + " is already downloaded to " + destination.string() + "."};
  // The download shares the feed's cancellation token.
  net::TransferOptions transfer;
  transfer.cancellation = options_.cancellation;
  client.download({item.url}, destination, transfer, false);
  // The archive is verified from disk after the download. A failing one is deleted, so a later
  // check will not reuse it.
  const std::string bytes = readArchive();
  if (!verifySignature(bytes, item.signature, options_.publicKey)) {
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
    throw UpdateError("The downloaded update's signature is not valid; it was deleted.");
  }
  // Runs only for a freshly downloaded, verified archive, never for one reused above.
  if (didDownload_) didDownload_(item);
  return {CheckResult::Outcome::downloaded, item, destination,
          "Tonwick " + item.version + " was downloaded to " + destination.string() + "."};
}

}  // namespace updater
