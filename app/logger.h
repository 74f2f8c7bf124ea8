// The event logger: typed records uploaded to the site controller.
#pragma once

void logger_terminate();
