// The prompt window: a question with the operator's choice of answers.
// It shows what it is given by signals and turns clicks into calls; it
// holds no port or engine logic.
#pragma once

#include <QWidget>

class TPromptForm : public QWidget {};
