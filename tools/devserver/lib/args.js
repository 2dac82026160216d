// Checks of hub invocation arguments. Each checker returns the value to use
// or throws a HubError that names the argument.

import { HubError } from './hub.js';

const fail = (method, i, what) => {
  throw new HubError(`Argument ${i + 1} of '${method}' must be ${what}.`);
};

export const text = (max, { min = 0 } = {}) => (v, method, i) => {
  if (typeof v !== 'string') fail(method, i, 'a text');
  if (v.length < min) fail(method, i, min === 1 ? 'a non-empty text' : `at least ${min} characters long`);
  if (v.length > max) fail(method, i, `at most ${max} characters long`);
  return v;
};

export const textOrNull = (max) => (v, method, i) => {
  if (v === null || v === undefined) return null;
  return text(max)(v, method, i);
};

export const flag = () => (v, method, i) => {
  if (typeof v !== 'boolean') fail(method, i, 'true or false');
  return v;
};

export const integer = (min, max) => (v, method, i) => {
  if (!Number.isInteger(v) || v < min || v > max) fail(method, i, `a whole number from ${min} to ${max}`);
  return v;
};

export const integerOrNull = (min, max) => (v, method, i) => {
  if (v === null || v === undefined) return null;
  return integer(min, max)(v, method, i);
};

// {"protocolVersion":2,"clipboard":bool,"files":bool}
export const consent = () => (v, method, i) => {
  if (!v || typeof v !== 'object' || Array.isArray(v)) fail(method, i, 'a consent record');
  if (v.protocolVersion !== 2) fail(method, i, 'a consent record with protocolVersion 2');
  if (typeof v.clipboard !== 'boolean' || typeof v.files !== 'boolean') {
    fail(method, i, 'a consent record with true or false for clipboard and files');
  }
  return { protocolVersion: 2, clipboard: v.clipboard, files: v.files };
};

// Applies the checkers of a method to its arguments; the count must match.
export function checkArgs(method, checkers, args) {
  if (args.length !== checkers.length) {
    throw new HubError(`Invocation provides ${args.length} argument(s) but target expects ${checkers.length}.`);
  }
  return checkers.map((c, i) => c(args[i], method, i));
}
