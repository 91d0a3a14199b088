#pragma once
// Keys and signatures made by Debian's `minisign` program at test time, so
// that the shell's verifier is checked against the real tool rather than
// against a second implementation of the format.
//
// A MinisignKey lives in a private temporary folder (key pair without a
// password, files to sign, signatures) that goes when the last copy of the
// key does. Every call runs the program and throws std::runtime_error with
// its output when it fails (or is not installed).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace marrowby::testkit {

// The two signature algorithms: `ED` signs the BLAKE2b-512 digest of the
// file (minisign's default), `Ed` the file itself (`-l`).
enum class MinisignForm { kPrehashed, kLegacy };

class MinisignKey {
 public:
  // `minisign -G -W`: a new key pair.
  static MinisignKey generate();

  // The public-key file, two lines with their line feeds.
  std::string public_key_file() const;
  // Base64 of public_key_file(): the form of the updater's `pubkey` setting.
  std::string public_key_base64() const;
  // The key id as the public key's comment writes it (16 upper-case hex
  // digits).
  std::string key_id() const;

  // `minisign -S`: the signature file (four lines) of `bytes`.
  std::string sign(std::string_view bytes, std::string_view trusted_comment,
                   MinisignForm form = MinisignForm::kPrehashed) const;
  // The same for a file on disk, left where it is.
  std::string sign_file(const std::filesystem::path& file, std::string_view trusted_comment,
                        MinisignForm form = MinisignForm::kPrehashed) const;

 private:
  struct Folder;
  std::shared_ptr<Folder> folder_;
};

// Runs `program` with `arguments` (no shell), standard input from /dev/null,
// and answers its standard output and error together; throws
// std::runtime_error naming the command and that output when it cannot start
// or exits other than 0.
std::string run_tool(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace marrowby::testkit
