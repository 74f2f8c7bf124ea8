// A downloaded host upgrade runs only when its detached signature verifies
// under the publisher key of the settings. The verified bytes are copied to
// a new private folder and run from there, without a shell, so the file
// cannot be changed between the check and the start.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <string>

#include "host/settings.h"
#include "host/sys_log.h"

inline constexpr char kUpgradeFile[] = "data/upgrade.exe";
inline constexpr char kUpgradeSignatureFile[] = "data/upgrade.exe.sig";
inline constexpr char kUpgradeKeyValue[] = "UpgradeKey";
inline constexpr char kUpgradeArgument[] = "/silent";

// The publisher's public key (PEM text) from the settings key; empty when none.
QByteArray load_upgrade_key(const settings_paths &paths);

using upgrade_log = std::function<void(const QString &text, event_kind kind)>;

// Checks and starts the upgrade in "data_dir" (with a trailing slash);
// true when it was started. Every refusal is logged with its reason.
bool run_signed_upgrade(const std::string &data_dir, const QByteArray &public_key_pem, const upgrade_log &log);
