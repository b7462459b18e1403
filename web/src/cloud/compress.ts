// Pictures for text recognition: a JPEG of at most 512 KiB whose longer side
// is at most 1280 pixels, drawn on white (transparent pictures would turn
// black), as a Base64 data URL.
export const OCR_IMAGE_LIMIT = 524_288;
const LONGEST_SIDE = 1280;
const TRIES = 10;
const SHRINK = 0.74;
const QUALITY = 0.82;

function to_base64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

function encode(canvas: HTMLCanvasElement): Promise<Blob | null> {
  return new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", QUALITY));
}

export async function compress_image_for_ocr(bytes: ArrayBuffer): Promise<string> {
  const picture = await createImageBitmap(new Blob([bytes]));
  try {
    if (!(picture.width > 0 && picture.height > 0)) throw new Error("无法解码图片");
    let scale = Math.min(1, LONGEST_SIDE / Math.max(picture.width, picture.height));
    for (let attempt = 0; attempt < TRIES; attempt += 1, scale *= SHRINK) {
      const canvas = document.createElement("canvas");
      canvas.width = Math.max(1, Math.round(picture.width * scale));
      canvas.height = Math.max(1, Math.round(picture.height * scale));
      const context = canvas.getContext("2d");
      if (!context) throw new Error("图片编码失败");
      context.fillStyle = "#fff";
      context.fillRect(0, 0, canvas.width, canvas.height);
      context.drawImage(picture, 0, 0, canvas.width, canvas.height);
      const blob = await encode(canvas);
      if (blob && blob.size <= OCR_IMAGE_LIMIT) {
        let jpeg: ArrayBuffer;
        try {
          jpeg = await blob.arrayBuffer();
        } catch {
          throw new Error("图片编码失败");
        }
        return `data:image/jpeg;base64,${to_base64(new Uint8Array(jpeg))}`;
      }
    }
    throw new Error("无法将图片压缩至 512 KiB");
  } finally {
    picture.close();
  }
}
