// The views of the client, by path. A new view is one entry here: its pattern, its title, what
// it needs before it can show (a session user, a running Rig), and a navigation label when it
// belongs in the bar.
import type { ComponentChild } from 'preact';

import { DashboardView } from './DashboardView';
import { DemoView } from './DemoView';
import { DeviceView } from './DeviceView';
import { DmxMonitorView } from './DmxMonitorView';
import { NotificationsView } from './NotificationsView';
import { ProtocolsView } from './ProtocolsView';
import { RigsView } from './RigsView';
import { SettingsView } from './SettingsView';
import { SignInView } from './SignInView';

export type Need = 'nothing' | 'session' | 'runtime';

export interface RouteEntry {
  pattern: string;
  title: string;
  needs: Need;
  nav?: { label: string; href: string; order: number };
  render(params: Record<string, string>): ComponentChild;
}

export const routes: RouteEntry[] = [
  {
    pattern: '/client/network',
    title: 'Live network',
    needs: 'runtime',
    nav: { label: 'Network', href: '/client/network', order: 10 },
    render: () => <DeviceView id={null} />,
  },
  {
    pattern: '/client/devices/:id',
    title: 'Device',
    needs: 'runtime',
    render: (params) => <DeviceView id={params.id} />,
  },
  {
    pattern: '/client/dashboards',
    title: 'Dashboards',
    needs: 'runtime',
    nav: { label: 'Dashboards', href: '/client/dashboards', order: 20 },
    render: () => <DashboardView id={null} />,
  },
  {
    pattern: '/client/dashboards/:id',
    title: 'Dashboard',
    needs: 'runtime',
    render: (params) => <DashboardView id={params.id} />,
  },
  {
    pattern: '/client/dmx',
    title: 'DMX monitor',
    needs: 'runtime',
    nav: { label: 'DMX', href: '/client/dmx', order: 30 },
    render: () => <DmxMonitorView />,
  },
  {
    pattern: '/client/notifications',
    title: 'Notifications',
    needs: 'session',
    render: () => <NotificationsView />,
  },
  {
    pattern: '/client/protocols',
    title: 'Protocols and interfaces',
    needs: 'runtime',
    nav: { label: 'Protocols', href: '/client/protocols', order: 70 },
    render: () => <ProtocolsView />,
  },
  {
    pattern: '/client/demo',
    title: 'Demo',
    needs: 'nothing',
    nav: { label: 'Demo', href: '/client/demo', order: 85 },
    render: () => <DemoView />,
  },
  {
    pattern: '/client/rigs',
    title: 'Rigs',
    needs: 'session',
    nav: { label: 'Rigs', href: '/client/rigs', order: 80 },
    render: () => <RigsView />,
  },
  {
    pattern: '/client/settings',
    title: 'Settings',
    needs: 'runtime',
    nav: { label: 'Settings', href: '/client/settings', order: 90 },
    render: () => <SettingsView />,
  },
  {
    pattern: '/client/sign-in',
    title: 'Sign in',
    needs: 'nothing',
    render: () => <SignInView />,
  },
];

export function navEntries(): { label: string; href: string }[] {
  return routes
    .filter((route) => route.nav)
    .map((route) => route.nav!)
    .sort((a, b) => a.order - b.order);
}
