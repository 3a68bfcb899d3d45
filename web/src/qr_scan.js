// Reads a QR code with the camera: the browser's BarcodeDetector where it exists, otherwise the
// jsQR decoder on frames drawn into a canvas. Resolves with the first code's text.
import jsQR from 'jsqr';

const SCAN_INTERVAL_MS = 200;

function cameraAvailable() {
  return !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia);
}

export class QrScanner {
  constructor(video) {
    this.video = video;
    this.stream = null;
    this.stopped = false;
  }

  async scan() {
    if (!cameraAvailable()) {
      throw new Error('This browser gives no camera here (a camera needs a page served over https or from localhost). Paste the link instead.');
    }
    this.stream = await navigator.mediaDevices.getUserMedia({ video: { facingMode: 'environment' }, audio: false });
    this.video.srcObject = this.stream;
    this.video.setAttribute('playsinline', '');
    await this.video.play();
    let detector = null;
    if ('BarcodeDetector' in window) {
      try {
        const formats = await window.BarcodeDetector.getSupportedFormats();
        if (formats.includes('qr_code')) detector = new window.BarcodeDetector({ formats: ['qr_code'] });
      } catch {
        detector = null;
      }
    }
    const canvas = document.createElement('canvas');
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    while (!this.stopped) {
      const text = detector ? await this.detectNative(detector) : this.detectJs(canvas, ctx);
      if (text) return text;
      await new Promise((r) => setTimeout(r, SCAN_INTERVAL_MS));
    }
    return null;
  }

  async detectNative(detector) {
    try {
      const codes = await detector.detect(this.video);
      return codes.length ? codes[0].rawValue : null;
    } catch {
      return null;
    }
  }

  detectJs(canvas, ctx) {
    const w = this.video.videoWidth;
    const h = this.video.videoHeight;
    if (!w || !h) return null;
    canvas.width = w;
    canvas.height = h;
    ctx.drawImage(this.video, 0, 0, w, h);
    const code = jsQR(ctx.getImageData(0, 0, w, h).data, w, h, { inversionAttempts: 'dontInvert' });
    return code ? code.data : null;
  }

  stop() {
    this.stopped = true;
    for (const t of this.stream?.getTracks() || []) t.stop();
    this.stream = null;
    this.video.srcObject = null;
  }
}
