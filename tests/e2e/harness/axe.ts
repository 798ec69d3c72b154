// axe-core in a page over DevTools: evaluated as a script (an injected script tag would meet the page's CSP),
// then run at WCAG 2.1 A and AA. The exam frame's page is not the client's: frames are not entered.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Page } from 'puppeteer-core';

export const WCAG_21_AA = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

let source: string | undefined;
function axeSource(): string {
  source ??= readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
  return source;
}

// Each violation as "rule: target (summary)", one line per element, so that a failure names what to fix.
export async function axeViolations(page: Page): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource());
  return page.evaluate(async (tags) => {
    const axe = (window as unknown as { axe: { run: (context: unknown, options: unknown) => Promise<AxeResults> } }).axe;
    const results = await axe.run(document, { runOnly: { type: 'tag', values: tags }, iframes: false, resultTypes: ['violations'] });
    return results.violations.flatMap((violation) =>
      violation.nodes.map((node) => `${violation.id}: ${node.target.join(' ')} (${node.failureSummary.replace(/\s+/g, ' ').trim()})`),
    );
    interface AxeResults {
      violations: { id: string; nodes: { target: string[]; failureSummary: string }[] }[];
    }
  }, WCAG_21_AA);
}

// The focus ring of every control that Tab reaches (axe does not measure it): its outline's contrast with the
// ground around it, at least 3:1. Presses Tab until focus comes round again (or `maxPresses`); each result
// is "what: ratio" for a ring below 3:1 or a control without one, and "body" when Tab reached no control.
export async function weakFocusRings(page: Page, maxPresses = 40): Promise<string[]> {
  const weak: string[] = [];
  const seen = new Set<string>();
  // From the top, as a screen starts: its heading (or the document, on a screen without one).
  const controls = await page.evaluate(() => {
    const heading = document.querySelector<HTMLElement>('h1[tabindex="-1"]');
    if (heading) heading.focus();
    else (document.activeElement as HTMLElement | null)?.blur();
    return document.querySelectorAll('button, input, select, textarea, a[href], iframe, [tabindex="0"]').length;
  });
  if (controls === 0) return weak;
  for (let press = 0; press < maxPresses; press++) {
    await page.keyboard.press('Tab');
    const ring = await page.evaluate(() => {
      const active = document.activeElement as HTMLElement | null;
      if (!active || active === document.body) return { what: 'body', ratio: 0, key: 'body' };
      const what = `${active.tagName.toLowerCase()}${active.id ? `#${active.id}` : ''} "${(active.textContent ?? '').trim().slice(0, 30) || active.getAttribute('aria-label') || ''}"`;
      const key = `${what}@${[...document.querySelectorAll('*')].indexOf(active)}`;
      // The exam frame's page draws its own focus; the frame itself is not the client's control.
      if (active.tagName === 'IFRAME') return { what, ratio: 21, key };
      const parse = (colour: string) => {
        const m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/.exec(colour);
        return m ? { rgb: [Number(m[1]), Number(m[2]), Number(m[3])], alpha: m[4] === undefined ? 1 : Number(m[4]) } : null;
      };
      const luminance = (rgb: number[]) => {
        const [r, g, b] = rgb.map((v) => {
          const c = v / 255;
          return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
      };
      let ground = [255, 255, 255];
      for (let node = active.parentElement; node; node = node.parentElement) {
        const colour = parse(getComputedStyle(node).backgroundColor);
        if (colour && colour.alpha > 0.9) {
          ground = colour.rgb;
          break;
        }
      }
      const style = getComputedStyle(active);
      const outline = parse(style.outlineColor);
      if (style.outlineStyle === 'none' || parseFloat(style.outlineWidth) < 1 || !outline) return { what, ratio: 0, key };
      const drawn = outline.rgb.map((v, i) => v * outline.alpha + ground[i]! * (1 - outline.alpha));
      const [a, b] = [luminance(drawn), luminance(ground)].sort((x, y) => y - x);
      return { what, ratio: (a! + 0.05) / (b! + 0.05), key };
    });
    // Past the last control the browser takes focus into its own window: the round is over.
    if (ring.key === 'body') {
      if (seen.size === 0) weak.push('body');
      break;
    }
    if (seen.has(ring.key)) break;
    seen.add(ring.key);
    if (ring.ratio < 3) weak.push(`${ring.what}: ${ring.ratio.toFixed(2)}`);
  }
  return weak;
}
