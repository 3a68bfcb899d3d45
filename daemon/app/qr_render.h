// QR codes for the terminal: libqrencode encodes, and each module becomes two character cells
// coloured by ANSI background sequences, so any terminal that shows colours shows the code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "daemon/platform/base/result.h"

namespace ostrel {

// What a QR code of the lowest error-correction level holds in byte mode (version 40).
constexpr std::size_t kQrMaxBytesLevelL = 2953;
// Light modules drawn around the code on every side.
constexpr int kQrQuietZone = 2;
// A dark module and a light module, each two cells wide.
constexpr std::string_view kQrDarkCell = "\x1b[40m  \x1b[0m";
constexpr std::string_view kQrLightCell = "\x1b[47m  \x1b[0m";

// The QR code of `data` (byte mode, error-correction level L, smallest version that fits) as
// terminal text: one line per module row, each line ending in "\n", with the quiet zone included.
// Fails with "qr: data of N bytes is too long for a QR code (at most 2953)" when it does not fit.
Result<std::string> renderQrTerminal(std::string_view data);

}  // namespace ostrel
