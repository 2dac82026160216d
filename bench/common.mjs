// What the benchmark scripts share: the machine's description and load, stopping one child, a
// click on the host window's controls, and a session between the host and a viewer.
import fs from 'node:fs';
import os from 'node:os';
import { CONTROLS, TECHNICIAN, MEDIUM, sleep, until } from '../tests/e2e/harness.mjs';

export const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

export function machine() {
  const cpu = /model name\s*:\s*(.*)/.exec(fs.readFileSync('/proc/cpuinfo', 'utf8'))?.[1] ?? '?';
  return { nproc: os.availableParallelism(), cpu, kernel: os.release() };
}

// Where the pointer rests while measuring: off every window and off the sampled pixels.
export const POINTER_PARK = [1000, 1060];

export async function stop(child) {
  if (!child?.running()) return;
  child.kill('SIGTERM');
  const gone = await Promise.race([child.exited.then(() => true), sleep(5000).then(() => false)]);
  if (!gone) child.kill('SIGKILL');
}

// Clicks a control of the host window with the core pointer, then parks the pointer.
export async function clickControl(x, win, control) {
  const g = await x.geometry(win);
  const c = CONTROLS[control];
  await x.xdo('mousemove', '--sync', g.x + c.x + Math.floor(c.width / 2), g.y + c.y + Math.floor(c.height / 2));
  await sleep(150); // the toolkit needs the pointer's entry before a press counts as a click
  await x.xdo('click', '1');
  await x.xdo('mousemove', '--sync', ...POINTER_PARK);
}

// Once a viewer has asked for the code shown: the request in the window, and Allow clicked.
export async function allowRequest(server, host, since) {
  await server.waitEvent(since, 'kind=send&method=VelloqRequested',
    (e) => e.delivered && e.args?.[0]?.technicianEmail === TECHNICIAN, MEDIUM, 'the request');
  await until(async () => (await host.ink('request')) > 200, MEDIUM, 'the request in the window');
  await clickControl(host.x, host.win, 'btnAllow');
}

const rank = (sorted, q) => sorted[Math.max(0, Math.ceil(q * sorted.length) - 1)];
export const mean = (a) => a.reduce((s, v) => s + v, 0) / a.length;
export const percentile = (a, q) => rank([...a].sort((p, r) => p - r), q);
