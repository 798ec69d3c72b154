// The portal's navigation bar: moves add a history entry; "Sign Out" signs out and replaces.
import { useLocation, useNavigate } from 'react-router';
import { signOut } from './signOut';

const LINKS = [
  { label: 'My Exams', path: '/exams' },
  { label: 'History', path: '/history' },
  { label: 'Profile', path: '/profile' },
];

export function NavBar() {
  const navigate = useNavigate();
  const { pathname } = useLocation();
  return (
    <header className="navbar">
      <img className="navbar-logo" src="/logo.png" alt="Lumedrix" />
      <nav className="navbar-links" aria-label="Portal">
        {LINKS.map((link) => {
          const current = link.path === pathname;
          return (
            <button
              key={link.path}
              type="button"
              className={current ? 'navbar-link navbar-link-current' : 'navbar-link'}
              aria-current={current ? 'page' : undefined}
              onClick={() => void navigate(link.path)}
            >
              {link.label}
            </button>
          );
        })}
      </nav>
      <button type="button" className="button button-outline button-small" onClick={() => void signOut(navigate)}>
        Sign Out
      </button>
    </header>
  );
}
