// The commands window: the engine's operator commands and the test print.
// It shows what it is given by signals and turns clicks into calls; it
// holds no port or engine logic.
#pragma once

#include <QWidget>

class TCommands : public QWidget {};
