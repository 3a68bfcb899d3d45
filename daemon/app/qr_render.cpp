#include "daemon/app/qr_render.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace ostrel {

namespace {
struct QrFree {
    void operator()(QRcode* q) const { QRcode_free(q); }
};
}  // namespace

Result<std::string> renderQrTerminal(std::string_view data) {
    auto tooLong = [&] {
        return Error{"qr: data of " + std::to_string(data.size()) +
                     " bytes is too long for a QR code (at most " +
                     std::to_string(kQrMaxBytesLevelL) + ")"};
    };
    // libqrencode answers an oversized input with ERANGE; checking first keeps that case plain.
    if (data.size() > kQrMaxBytesLevelL) return tooLong();
    errno = 0;
    std::unique_ptr<QRcode, QrFree> code(
        QRcode_encodeData(static_cast<int>(data.size()),
                          reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_L));
    if (!code) {
        if (errno == ERANGE) return tooLong();
        return Error{std::string("qr: ") + std::strerror(errno != 0 ? errno : EINVAL)};
    }
    const int width = code->width;
    const int side = width + 2 * kQrQuietZone;
    std::string out;
    out.reserve(static_cast<size_t>(side) * (static_cast<size_t>(side) * kQrDarkCell.size() + 1));
    for (int y = -kQrQuietZone; y < width + kQrQuietZone; ++y) {
        for (int x = -kQrQuietZone; x < width + kQrQuietZone; ++x) {
            bool dark = y >= 0 && y < width && x >= 0 && x < width &&
                        (code->data[static_cast<size_t>(y) * width + x] & 1) != 0;
            out += dark ? kQrDarkCell : kQrLightCell;
        }
        out += '\n';
    }
    return out;
}

}  // namespace ostrel
