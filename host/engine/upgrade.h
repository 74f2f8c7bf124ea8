// A downloaded host upgrade runs only when its signature verifies under the
// publisher key of the settings. The signature travels in the file itself
// (the site controller serves one file) or, for a file put there by hand, in
// "upgrade.exe.sig" beside it. The verified bytes are copied to a new private
// folder and run from there, without a shell, so the file cannot be changed
// between the check and the start.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "host/core/settings.h"
#include "host/core/sys_log.h"

inline constexpr char kUpgradeFile[] = "data/upgrade.exe";
inline constexpr char kUpgradeSignatureFile[] = "data/upgrade.exe.sig";
inline constexpr char kUpgradeKeyValue[] = "UpgradeKey";
inline constexpr char kUpgradeArgument[] = "/silent";

// A signed upgrade file: the program, its signature, the signature's length
// (32 bits, least significant byte first) and this mark.
inline constexpr char kSignedUpgradeMark[] = "TAVOLYSIG1";

struct signed_program {
  QByteArray program;
  QByteArray signature;
};

// The program and the signature carried in "file"; nullopt when the file
// does not end with the mark or its length does not fit.
std::optional<signed_program> split_signed_upgrade(const QByteArray &file);
QByteArray join_signed_upgrade(const QByteArray &program, const QByteArray &signature);

// The publisher's public key (PEM text) from the settings key; empty when none.
QByteArray load_upgrade_key(const settings_paths &paths);

using upgrade_log = std::function<void(const QString &text, event_kind kind)>;

// Checks and starts the upgrade in "data_dir" (with a trailing slash);
// true when it was started. Every refusal is logged with its reason.
bool run_signed_upgrade(const std::string &data_dir, const QByteArray &public_key_pem, const upgrade_log &log);
