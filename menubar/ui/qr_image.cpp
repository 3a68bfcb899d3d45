#include "menubar/ui/qr_image.h"

#include <qrencode.h>

#include <QPainter>
#include <memory>

namespace ostrel {

QImage qrImage(const QString& link) {
    const QByteArray bytes = link.toUtf8();
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(bytes.size()),
                          reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code) return {};
    const int width = code->width;
    const int side = (width + 2) * kQrModulePixels;
    QImage image(side, side, QImage::Format_RGB32);
    if (image.isNull()) return {};
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            // Bit 0 of each byte tells a dark module.
            if (code->data[y * width + x] & 1) {
                painter.fillRect((x + 1) * kQrModulePixels, (y + 1) * kQrModulePixels,
                                 kQrModulePixels, kQrModulePixels, Qt::black);
            }
        }
    }
    return image;
}

}  // namespace ostrel
