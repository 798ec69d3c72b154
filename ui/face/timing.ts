// User Timing measures of the face matcher ("FaceMatcher: model load", "FaceMatcher: descriptor",
// "FaceMatcher: match"), so a DevTools trace or the benchmark can read what a student waits for.
export function measure(name: string, start: number): void {
  try {
    performance.measure(`FaceMatcher: ${name}`, { start, end: performance.now() });
  } catch {
    // An engine without User Timing level 3 just goes without the measure.
  }
}
