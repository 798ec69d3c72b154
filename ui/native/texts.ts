// What the student reads when the shell's build runs without its bridge.
export const BRIDGE_MISSING =
  'Lumedrix has lost the connection to the part of itself that checks and locks down your computer, so monitoring has stopped and no exam, check or scan can start. Close Lumedrix and open it again.';
