// The numeric prompt window: asks the operator for a number.
// It shows what it is given by signals and turns clicks into calls; it
// holds no port or engine logic.
#pragma once

#include <QWidget>

class TNumPromptForm : public QWidget {};
