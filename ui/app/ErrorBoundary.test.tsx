import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation, useNavigationType } from 'react-router';
import { afterEach, expect, it, vi } from 'vitest';
import { ErrorBoundary, SCREEN_FAILED_TEXT } from './ErrorBoundary';

function Broken(): never {
  throw new TypeError("Cannot read properties of undefined (reading 'title')");
}

function Probe() {
  const location = useLocation();
  return <output data-testid="probe">{`${location.pathname} ${useNavigationType()}`}</output>;
}

afterEach(cleanup);

it('a screen that fails shows a plain error screen, and "Back to My Exams" leads to a working list', async () => {
  const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
  render(
    <MemoryRouter initialEntries={['/history']}>
      <ErrorBoundary>
        <Routes>
          <Route path="/history" element={<Broken />} />
          <Route path="/exams" element={<h1>My Exams</h1>} />
        </Routes>
      </ErrorBoundary>
      <Probe />
    </MemoryRouter>,
  );
  const alert = await screen.findByRole('alert');
  expect(alert.textContent).toContain('Something went wrong');
  expect(alert.textContent).toContain(SCREEN_FAILED_TEXT);
  // The exception's own text stays in the console.
  expect(alert.textContent).not.toContain('Cannot read properties');
  expect(error).toHaveBeenCalledWith('[App] A screen failed:', expect.any(TypeError), expect.anything());
  fireEvent.click(screen.getByRole('button', { name: 'Back to My Exams' }));
  await waitFor(() => expect(screen.getByTestId('probe').textContent).toBe('/exams REPLACE'));
  expect(screen.getByRole('heading', { name: 'My Exams' })).toBeTruthy();
  expect(screen.queryByRole('alert')).toBeNull();
  error.mockRestore();
});
