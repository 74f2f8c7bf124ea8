// The program's pictures, drawn in code: a receipt, and for the tray a
// badge on it that tells the system's state.
#pragma once

#include <QIcon>
#include <QString>

// The tray picture of a name: "disabledimg", "okimage", "Active1" to
// "Active3", "ErrorImage" or "BaseImage"; an empty icon for another name.
QIcon tray_picture(const QString &name);

// The receipt alone: the windows' icon.
QIcon program_icon();
