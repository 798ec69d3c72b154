import js from '@eslint/js';
import tseslint from 'typescript-eslint';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';

// Only ui/native talks to the host.
const HOST_GLOBALS = [
  { name: '__lumedrixHost', message: 'Use ui/native instead.' },
  { name: 'qt', message: 'Use ui/native instead.' },
];
const HOST_PROPERTIES = [
  { object: 'window', property: '__lumedrixHost', message: 'Use ui/native instead.' },
  { object: 'window', property: 'qt', message: 'Use ui/native instead.' },
];

// The exam screen's modules get their timers from the visit's DisposableScope, which the stop routine
// releases; a raw timer there would outlive the exam.
const TIMERS = ['setTimeout', 'setInterval', 'requestAnimationFrame', 'requestIdleCallback'];
const TIMER_MESSAGE = 'Under ui/proctoring, timers come from the screen\'s DisposableScope (scope.ts).';
const TIMER_GLOBALS = TIMERS.map((name) => ({ name, message: TIMER_MESSAGE }));
const TIMER_PROPERTIES = ['window', 'globalThis', 'self'].flatMap((object) =>
  TIMERS.map((property) => ({ object, property, message: TIMER_MESSAGE })),
);

export default tseslint.config(
  { ignores: ['dist/**', 'node_modules/**'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: { globals: { ...globals.browser } },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
      '@typescript-eslint/consistent-type-imports': 'error',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_' }],
      'no-restricted-globals': ['error', ...HOST_GLOBALS],
      'no-restricted-properties': ['error', ...HOST_PROPERTIES],
    },
  },
  {
    files: ['proctoring/**/*.{ts,tsx}'],
    ignores: ['proctoring/scope.ts', 'proctoring/**/*.test.{ts,tsx}', 'proctoring/testSupport.ts'],
    rules: {
      'no-restricted-globals': ['error', ...HOST_GLOBALS, ...TIMER_GLOBALS],
      'no-restricted-properties': ['error', ...HOST_PROPERTIES, ...TIMER_PROPERTIES],
    },
  },
  {
    files: ['native/**/*.{ts,tsx}'],
    rules: { 'no-restricted-globals': 'off', 'no-restricted-properties': 'off' },
  },
  {
    files: ['vite.config.ts', 'eslint.config.js'],
    languageOptions: { globals: { ...globals.node } },
  },
);
