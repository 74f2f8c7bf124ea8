// The configuration loader: maps the configuration files of the image.
#pragma once

void config_load();
