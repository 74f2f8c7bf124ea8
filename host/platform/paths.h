// Where the host and the watchdog keep their files and their named objects.
//
// Every location can be moved through the environment, so that a test (or a
// second installation) runs beside the real one without touching its files:
//   TAVOLY_DATA_DIR      the data directory
//   TAVOLY_REGISTRY      the file that holds the settings key
//   TAVOLY_INI_DIR       the folder of "TavolyNb.ini"
//   TAVOLY_FORMS_DIR     the folder of "TavolyForms.ini" (the program's own folder by default)
//   TAVOLY_RUNTIME_DIR   the folder of the named mutexes and events ("global/" and "session/" in it)
//   TAVOLY_GROUP         a group whose members may share the named objects (none by default)
//   TAVOLY_COM_DIR       the folder of the serial ports by number (/dev by default)
//   TAVOLY_LPT_DIR       the folder of the LPT devices by number (/dev by default)
//   TAVOLY_SERIAL_MAP    the file of the serial device map (/run/tavoly/serialcomm by default)
#pragma once

#include <string>

namespace platform {

// Names with this prefix are machine-wide; others belong to the login session.
inline constexpr char kGlobalPrefix[] = "Global\\";

// The data directory, with a trailing slash: $TAVOLY_DATA_DIR, else
// $XDG_DATA_HOME/tavoly, else ~/.local/share/tavoly.
std::string data_dir();

// The file standing for the machine-wide settings key.
std::string registry_file();

// The file standing for the machine's serial device map: which device
// object each serial port name belongs to. It lives as long as the devices
// do, so by default in a folder that a reboot empties.
std::string serial_map_file();

// The folder that holds the fallback "TavolyNb.ini".
std::string ini_dir();

// The folder that holds "TavolyForms.ini".
std::string forms_dir();

// The folder of the running executable, without a trailing slash.
std::string own_dir();

// Where the named objects of a namespace live, without a trailing slash,
// whether or not the folder exists: "Global\" names in the machine-wide
// folder (/run/lock/tavoly), other names in the account's runtime folder
// ($XDG_RUNTIME_DIR/tavoly, else /run/user/<uid>/tavoly when that is the
// account's, else /tmp/tavoly-session-<uid>). Programs of one account find
// the same folders whether they run in a desktop session or a plain shell.
std::string object_folder_path(bool global);

// Whether a look-up of named objects may make their folder. Only those that
// create an object do; one that only looks for an object leaves no trace.
enum class object_folder { create, existing };

// The folder of named objects with a trailing slash. It is made when missing
// (with object_folder::create), readable and writable by the owner (and the
// configured group) only, and refused when someone else could reach into it.
// Empty on failure, or when it does not exist and may not be made.
std::string object_dir(bool global, object_folder mode = object_folder::create);

// Why object_dir() gives nothing for this folder, with what the user can
// do about it; empty when the folder can be had.
std::string object_dir_problem(bool global);

// The path for the named object "name" ("Global\" prefix allowed) with the
// given suffix; empty when the folder cannot be had or the name is not a
// plain file name.
std::string object_path(const std::string &name, const char *suffix,
                        object_folder mode = object_folder::create);

// Creates a directory and its parents; true when it exists afterwards.
bool make_dirs(const std::string &path);

}  // namespace platform

namespace platform {

// Devices by the numbers and names of the settings. A POS input device name
// that is not an absolute path lies in /dev; COM port n is "ttyS" n-1 and LPT
// port n "lp" n-1, in $TAVOLY_COM_DIR and $TAVOLY_LPT_DIR (/dev by default).
std::string input_device_path(const std::string &name);
std::string com_port_path(int number);
std::string lpt_port_path(int number);

}  // namespace platform
