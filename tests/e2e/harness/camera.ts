// Fake-camera videos for the identity tests, made at test time from photos that Debian packages ship:
// grace_hopper.jpg (python-matplotlib-data), astronaut.png (python3-skimage), and both side by side
// (ImageMagick). Each becomes a 640x480 .y4m for Chromium's --use-file-for-fake-video-capture.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';

export const GRACE_HOPPER_PHOTO = '/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg';
export const ASTRONAUT_PHOTO = '/usr/lib/python3/dist-packages/skimage/data/astronaut.png';

export interface CameraVideos {
  graceHopper: string;
  astronaut: string;
  twoFaces: string;
}

function need(path: string, debianPackage: string): void {
  if (!existsSync(path)) throw new Error(`${path} is missing: install the Debian package ${debianPackage}`);
}

function toY4m(image: string, video: string): void {
  // Letterboxed into 640x480, a few frames (Chromium loops the file).
  execFileSync('ffmpeg', [
    '-loglevel', 'error', '-y', '-loop', '1', '-i', image,
    '-vf', 'scale=640:480:force_original_aspect_ratio=decrease,pad=640:480:(ow-iw)/2:(oh-ih)/2:black,format=yuv420p',
    '-frames:v', '5', video,
  ]);
}

export function makeCameraVideos(dir: string): CameraVideos {
  need(GRACE_HOPPER_PHOTO, 'python-matplotlib-data');
  need(ASTRONAUT_PHOTO, 'python3-skimage');
  const composite = join(dir, 'two-faces.png');
  execFileSync('convert', [GRACE_HOPPER_PHOTO, ASTRONAUT_PHOTO, '-resize', 'x480', '+append', '+repage', composite]);
  const videos = {
    graceHopper: join(dir, 'grace-hopper.y4m'),
    astronaut: join(dir, 'astronaut.y4m'),
    twoFaces: join(dir, 'two-faces.y4m'),
  };
  toY4m(GRACE_HOPPER_PHOTO, videos.graceHopper);
  toY4m(ASTRONAUT_PHOTO, videos.astronaut);
  toY4m(composite, videos.twoFaces);
  return videos;
}

export function fakeCameraFlags(video: string): string[] {
  return ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-video-capture=${video}`];
}

// The width and height in a baseline or progressive JPEG's frame header, or null when there is none.
export function jpegSize(data: Uint8Array): { width: number; height: number } | null {
  if (data[0] !== 0xff || data[1] !== 0xd8) return null;
  let i = 2;
  while (i + 9 < data.length) {
    if (data[i] !== 0xff) return null;
    const marker = data[i + 1]!;
    const length = (data[i + 2]! << 8) | data[i + 3]!;
    if (marker >= 0xc0 && marker <= 0xc2) {
      return { height: (data[i + 5]! << 8) | data[i + 6]!, width: (data[i + 7]! << 8) | data[i + 8]! };
    }
    i += 2 + length;
  }
  return null;
}
