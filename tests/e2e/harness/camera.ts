// Fake-camera videos for the identity tests, made at test time from photos that Debian packages ship:
// grace_hopper.jpg (python-matplotlib-data), astronaut.png (python3-skimage), and both side by side
// (ImageMagick). Each becomes a 640x480 .y4m for Chromium's --use-file-for-fake-video-capture.
import { execFileSync, spawnSync } from 'node:child_process';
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

// --- Fake cameras whose frames carry their own time, and clips judged by ffmpeg ----------------------------

export const TIMED_WIDTH = 320;
export const TIMED_HEIGHT = 240;
// The time code: the number of fifths of a second since the start, in twelve bits (over 800 s).
const CODE_BITS = 12;
const CODE_STEPS_PER_SECOND = 5;

export interface TimedPart {
  seconds: number;
  // A photo, or none for an empty (plain grey) frame.
  photo?: string;
}

// A .y4m of the parts one after another, every frame marked with its time since the start: a strip of twelve
// boxes across the top, box i white when bit i of the number of fifths of a second is set.
export function makeTimedCameraVideo(file: string, parts: TimedPart[], options: { fps?: number; width?: number; height?: number } = {}): string {
  const { fps = 5, width = TIMED_WIDTH, height = TIMED_HEIGHT } = options;
  const inputs: string[] = [];
  const chains: string[] = [];
  parts.forEach((part, i) => {
    if (part.photo) inputs.push('-loop', '1', '-framerate', String(fps), '-t', String(part.seconds), '-i', part.photo);
    else inputs.push('-f', 'lavfi', '-t', String(part.seconds), '-i', `color=c=0x606060:s=${width}x${height}:r=${fps}`);
    chains.push(
      `[${i}]scale=${width}:${height}:force_original_aspect_ratio=decrease,` +
        `pad=${width}:${height}:(ow-iw)/2:(oh-ih)/2:black,fps=${fps},format=yuv420p,setsar=1[p${i}]`,
    );
  });
  const strip = `lt(Y,H/8)`;
  const bit = `mod(floor(floor(T*${CODE_STEPS_PER_SECOND}+0.5)/pow(2,floor(${CODE_BITS}*X/W))),2)`;
  const graph = [
    ...chains,
    `${parts.map((_, i) => `[p${i}]`).join('')}concat=n=${parts.length}:v=1:a=0,` +
      `geq=lum='if(${strip},255*${bit},lum(X,Y))':cb='if(${strip},128,cb(X,Y))':cr='if(${strip},128,cr(X,Y))'[out]`,
  ].join(';');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', ...inputs, '-filter_complex', graph, '-map', '[out]', '-pix_fmt', 'yuv420p', file]);
  return file;
}

// ffmpeg's own errors decoding the whole file (nothing when it is clean). Its messages go to stderr even
// when it exits 0, as it does for a muxer's timestamp complaint.
export function ffmpegErrors(file: string): string {
  const run = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'null', '-'], { encoding: 'utf8', timeout: 60_000 });
  return `${run.stderr ?? ''}${run.error ? String(run.error) : ''}`.trim();
}

// Whether the first decoded frame is a key frame, and how many frames decode.
export function firstFrame(file: string): { key: boolean; frames: number } {
  const out = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v', '-show_entries', 'frame=key_frame', '-of', 'csv=p=0', file], {
    encoding: 'utf8',
  });
  const flags = out.split('\n').filter((line) => line.trim() !== '');
  return { key: flags[0]?.trim() === '1', frames: flags.length };
}

// The time, in seconds since the camera file's start, that each decoded frame of a recording of a timed
// camera shows.
export function secondsShown(file: string): number[] {
  const raw = execFileSync('ffmpeg', [
    '-v', 'error', '-i', file,
    // One output frame per decoded frame, not a constant rate.
    '-fps_mode', 'passthrough',
    '-vf', `crop=iw:ih/8:0:0,scale=${CODE_BITS}:1:flags=area,format=gray`,
    '-f', 'rawvideo', '-',
  ], { maxBuffer: 64 * 1024 * 1024 });
  const seconds: number[] = [];
  for (let at = 0; at + CODE_BITS <= raw.length; at += CODE_BITS) {
    let value = 0;
    for (let bitIndex = 0; bitIndex < CODE_BITS; bitIndex++) if (raw[at + bitIndex]! >= 128) value |= 1 << bitIndex;
    seconds.push(value / CODE_STEPS_PER_SECOND);
  }
  return seconds;
}
