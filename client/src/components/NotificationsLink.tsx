// The header's way to the notifications: the count of notices not yet seen, and a mark while
// a firmware update runs.
import { useEffect } from 'preact/hooks';

import { navigate, path } from '../store/router';
import { firmwareSession, followNotifications, unread } from '../store/notifications';

export function NotificationsLink() {
  useEffect(() => followNotifications(), []);
  const count = unread.value;
  const updating = firmwareSession.value.active;
  const label = count === 0 ? 'Notifications' : `Notifications, ${count} unread`;
  return (
    <a
      class="notifications-link"
      href="/client/notifications"
      aria-label={label}
      aria-current={path.value === '/client/notifications' ? 'page' : undefined}
      onClick={(event) => {
        event.preventDefault();
        navigate('/client/notifications');
      }}
    >
      Notifications
      {count > 0 && (
        <span class="badge" data-testid="unread-count">
          {count > 99 ? '99+' : count}
        </span>
      )}
      {updating && <span class="badge badge-busy">Updating</span>}
    </a>
  );
}
