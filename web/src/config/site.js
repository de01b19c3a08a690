// Deployment settings of the build: the root of the service's public website, for its
// terms, privacy and invitation links. Set VITE_WEBSITE_ROOT when building for a service;
// the default matches the native build's default website host.

const DEFAULT_WEBSITE_ROOT = 'https://tidemark.example';

export const WEBSITE_ROOT =
    String(import.meta.env?.VITE_WEBSITE_ROOT || DEFAULT_WEBSITE_ROOT).replace(/\/+$/, '');
