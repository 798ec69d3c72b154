import js from '@eslint/js';
import tseslint from 'typescript-eslint';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';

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
      // Only ui/native talks to the host.
      'no-restricted-globals': [
        'error',
        { name: '__lumedrixHost', message: 'Use ui/native instead.' },
        { name: 'qt', message: 'Use ui/native instead.' },
      ],
      'no-restricted-properties': [
        'error',
        { object: 'window', property: '__lumedrixHost', message: 'Use ui/native instead.' },
        { object: 'window', property: 'qt', message: 'Use ui/native instead.' },
      ],
    },
  },
  {
    files: ['native/**/*.ts'],
    rules: { 'no-restricted-globals': 'off', 'no-restricted-properties': 'off' },
  },
  {
    files: ['vite.config.ts', 'eslint.config.js'],
    languageOptions: { globals: { ...globals.node } },
  },
);
