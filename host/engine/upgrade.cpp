#include "host/engine/upgrade.h"

#include <QFile>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "host/platform/process.h"
#include "host/platform/registry_key.h"
#include "host/platform/signature.h"

namespace {

constexpr char kPrivateFolder[] = "upgrade-XXXXXX";
constexpr char kProgramName[] = "/upgrade";
constexpr mode_t kProgramMode = 0700;

std::optional<QByteArray> read_all(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll();
}

// Writes "bytes" as a new program in a new folder only this account can
// reach; the program's path, or empty.
std::string private_copy(const std::string &data_dir, const QByteArray &bytes) {
  std::string folder = data_dir + kPrivateFolder;
  if (mkdtemp(folder.data()) == nullptr) return {};
  const std::string path = folder + kProgramName;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kProgramMode);
  if (fd < 0) return {};
  const bool written = write(fd, bytes.constData(), static_cast<std::size_t>(bytes.size())) == bytes.size();
  return close(fd) == 0 && written ? path : std::string();
}

constexpr qsizetype kMarkSize = sizeof kSignedUpgradeMark - 1;
constexpr qsizetype kLengthSize = 4;

}  // namespace

std::optional<signed_program> split_signed_upgrade(const QByteArray &file) {
  if (file.size() < kLengthSize + kMarkSize || !file.endsWith(kSignedUpgradeMark)) return std::nullopt;
  const qsizetype length_at = file.size() - kMarkSize - kLengthSize;
  uint32_t length = 0;
  for (int i = kLengthSize - 1; i >= 0; --i) length = length << 8 | static_cast<uint8_t>(file[length_at + i]);
  if (length > static_cast<uint64_t>(length_at)) return std::nullopt;
  const qsizetype program_size = length_at - static_cast<qsizetype>(length);
  return signed_program{file.left(program_size), file.mid(program_size, static_cast<qsizetype>(length))};
}

QByteArray join_signed_upgrade(const QByteArray &program, const QByteArray &signature) {
  QByteArray file = program + signature;
  for (int i = 0; i < kLengthSize; ++i) file.append(static_cast<char>(static_cast<uint32_t>(signature.size()) >> (8 * i)));
  return file + kSignedUpgradeMark;
}

QByteArray load_upgrade_key(const settings_paths &paths) {
  const std::optional<platform::registry_key> key = platform::registry_key::open(paths.registry, false);
  if (!key) return {};
  const std::optional<platform::registry_value> value = key->value(kUpgradeKeyValue);
  return value && value->type == platform::value_type::text ? value->text.toLatin1() : QByteArray();
}

bool run_signed_upgrade(const std::string &data_dir, const QByteArray &public_key_pem, const upgrade_log &log) {
  const QString dir = QString::fromStdString(data_dir);
  if (public_key_pem.isEmpty()) {
    log("Upgrade not run: no publisher key is configured", seError);
    return false;
  }
  const std::optional<QByteArray> file = read_all(dir + kUpgradeFile);
  if (!file) {
    log("Upgrade not run: " + dir + kUpgradeFile + " cannot be read", seError);
    return false;
  }
  std::optional<signed_program> signed_file = split_signed_upgrade(*file);
  if (!signed_file) {
    const std::optional<QByteArray> detached = read_all(dir + kUpgradeSignatureFile);
    if (detached) signed_file = signed_program{*file, *detached};
  }
  if (!signed_file || !platform::verify_signature(signed_file->program, signed_file->signature, public_key_pem)) {
    log("Upgrade not run: the signature of " + dir + kUpgradeFile + " does not verify", seError);
    return false;
  }
  const std::string path = private_copy(data_dir, signed_file->program);
  const QString command = '"' + QString::fromStdString(path) + "\" " + kUpgradeArgument;
  if (path.empty() || !platform::start_process(path, {kUpgradeArgument})) {
    log("Unable to run " + command, seError);
    return false;
  }
  return true;
}
