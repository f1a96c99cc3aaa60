// The one way the browser tests start headless Chromium (Debian's /usr/bin/chromium driven by playwright-core).
//
//   import { SKIP, unavailable, launchChromium } from ".../tests/support/browser/chromium.mjs";
//   const browser = await launchChromium();                         // a browser; make contexts from it
//   const context = await launchChromium({ userDataDir: dir, viewport: { width: 1280, height: 900 } });
//                                                                   // a persistent context (its own profile)
//
// When Chromium or playwright-core is missing the process exits with 77 (skipped), or with 1 when CI=true.

import fs from "node:fs";

export const SKIP = 77;
export const CHROMIUM = "/usr/bin/chromium";

// Quiet, sandbox-free, no background traffic; media may start without a user gesture.
export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-quic",
  "--disable-sync",
  "--no-first-run",
  "--autoplay-policy=no-user-gesture-required",
];

// Ends the process as skipped, or as failed when CI=true (where the test must run).
export function unavailable(reason) {
  if (process.env.CI === "true") {
    console.error(`FAIL: ${reason} (required when CI=true)`);
    process.exit(1);
  }
  console.log(`SKIPPED: ${reason}`);
  process.exit(SKIP);
}

// playwright-core's chromium launcher, or a skip when the machine lacks the browser or the driver.
export async function chromiumDriver() {
  if (!fs.existsSync(CHROMIUM)) unavailable(`${CHROMIUM} is not installed (apt-get install chromium)`);
  try {
    return (await import("playwright-core")).chromium;
  } catch (err) {
    unavailable(`playwright-core is not installed (npm ci --ignore-scripts): ${err.message}`);
  }
  return null;
}

// Without userDataDir: a Browser. With it: a BrowserContext on that profile; the other options go to the context.
export async function launchChromium({ userDataDir = null, args = [], ...contextOptions } = {}) {
  const chromium = await chromiumDriver();
  const launch = { executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, ...args] };
  if (userDataDir === null) return chromium.launch(launch);
  return chromium.launchPersistentContext(userDataDir, { ...launch, ...contextOptions });
}
