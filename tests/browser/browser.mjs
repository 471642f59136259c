// Starts the machine's own Chromium (never a downloaded one) headless through playwright-core.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';

let chromium = null;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  // not installed: see missing()
}

// QOR_CHROMIUM names the browser; otherwise the first of the usual names found on PATH.
export function findChromium() {
  if (process.env.QOR_CHROMIUM) return existsSync(process.env.QOR_CHROMIUM) ? process.env.QOR_CHROMIUM : null;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      const found = execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
      if (found) return found;
    } catch {
      // not on PATH
    }
  }
  return null;
}

// Why the browser tests cannot run here, or null. Under QOR_REQUIRE_BROWSER=1 (the test script
// sets it after installing both) a missing piece fails the tests instead of skipping them.
export function missing() {
  let why = null;
  if (!chromium) why = 'playwright-core is not installed (npm ci in tests/browser)';
  else if (!findChromium()) why = "no chromium on PATH (install Debian's chromium package)";
  if (why && process.env.QOR_REQUIRE_BROWSER === '1') throw new Error(why);
  return why;
}

// No background traffic: this machine's network is closed and the pages under test load nothing.
export async function launch(executablePath) {
  return chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    timeout: 60000,
  });
}

// Counts the pixels of a PNG that differ from its top-left pixel, decoded by the browser itself
// in a page of its own (the page under test allows no images).
export async function differingPixels(browser, png) {
  const page = await browser.newPage();
  try {
    return await page.evaluate(async (b64) => {
      const img = new Image();
      img.src = 'data:image/png;base64,' + b64;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.width;
      canvas.height = img.height;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const d = ctx.getImageData(0, 0, img.width, img.height).data;
      let differing = 0;
      for (let i = 0; i < d.length; i += 4) {
        if (d[i] !== d[0] || d[i + 1] !== d[1] || d[i + 2] !== d[2]) differing++;
      }
      return { width: img.width, height: img.height, differing };
    }, png.toString('base64'));
  } finally {
    await page.close();
  }
}
