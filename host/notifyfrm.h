// The notification window: a short message the operator confirms.
// It shows what it is given by signals and turns clicks into calls; it
// holds no port or engine logic.
#pragma once

#include <QWidget>

class Tnotifyform : public QWidget {};
