#pragma once
// The console module as the hello images link it, for the checks that it
// is all there: the layout tests and the bench's footprint.
namespace mpc555::support {

// The firmware's functions that every hello image links (module serial and
// inithw), by name.
inline constexpr const char* kModuleFunctions[] = {
    "serial::InitCom",   "serial::ClearWatchdog", "serial::ReadyToSend", "serial::putchar",
    "serial::putch",     "serial::puts",          "serial::SerialReady", "serial::ReadSerialPort",
    "serial::GetSByte",  "serial::kbhit",         "serial::GetString",   "serial::getn",
    "serial::tohex",     "serial::hexvalue",      "serial::StrHexNum",   "serial::GetAddr",
    "serial::LowNibble", "serial::HighNibble",    "serial::HiByte",      "serial::LoByte",
    "serial::strlength", "serial::reverse",       "serial::itoa",        "serial::htoa",
    "serial::puth",      "serial::puti",          "inithw"};

}  // namespace mpc555::support
