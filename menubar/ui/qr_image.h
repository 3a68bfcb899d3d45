// The QR code of a pair link as an image: the link's UTF-8 bytes at error-correction level M,
// each module 10 x 10 pixels, with a one-module white margin.
#pragma once

#include <QImage>
#include <QString>

namespace ostrel {

inline constexpr int kQrModulePixels = 10;

// A null image when no code can be made from the link.
QImage qrImage(const QString& link);

}  // namespace ostrel
